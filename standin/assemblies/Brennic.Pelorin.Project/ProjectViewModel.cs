using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Text;
using System.Windows;
using Brennic.SDK;

namespace Brennic.Pelorin.Project
{
    // The project behind the project view. Every change is written to the
    // project file at once; there is no separate save.
    //
    // Project file (<folder stem>.project), one record a line:
    //   BRENNIC-PROJECT 1
    //   CURRENT <study name>
    //   STUDY <module> <x> <y> <study name>      (one per study, in order)
    public class ProjectViewModel : DependencyObject
    {
        public const string FileHeader = "BRENNIC-PROJECT 1";
        public const string FileExtension = ".project";

        private static readonly Encoding Utf8 = new UTF8Encoding(false);
        private readonly List<StudyModel> studies = new List<StudyModel>();
        private StudyModel current;

        public ProjectViewModel(object owner)
        {
            Owner = owner;
        }

        public object Owner { get; private set; }

        // The project file in use; null until a project is created or loaded.
        public string FilePath { get; private set; }

        public StudyModel[] Studies
        {
            get { return studies.ToArray(); }
        }

        public string[] StudyNames
        {
            get { return studies.Select(s => s.Name).ToArray(); }
        }

        public StudyModel CurrentStudy
        {
            get { return current; }
        }

        // The project file takes the name of the folder, less its last extension.
        public static string ProjectFilePath(string projectDirectory)
        {
            return Path.Combine(projectDirectory, FileNames.Stem(projectDirectory) + FileExtension);
        }

        public void CreateNewProject(string projectDirectory, Point position, string template, string studyName, BrennicModule module)
        {
            if (projectDirectory == null)
                throw new ArgumentNullException("projectDirectory");
            CheckStudyName(studyName);
            if (!Directory.Exists(projectDirectory))
                throw new DirectoryNotFoundException("The project folder '" + projectDirectory + "' does not exist.");
            string path = ProjectFilePath(projectDirectory);
            if (File.Exists(path))
                throw new IOException("The project '" + path + "' already exists.");
            studies.Clear();
            current = new StudyModel(studyName, CheckModule(module), position.X, position.Y);
            studies.Add(current);
            FilePath = path;
            Save();
        }

        public void LoadFromFile(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            string[] lines = File.ReadAllLines(path, Utf8);
            if (lines.Length == 0 || lines[0] != FileHeader)
                throw new InvalidDataException("'" + path + "' is not a project file.");
            var read = new List<StudyModel>();
            string currentName = null;
            for (int i = 1; i < lines.Length; i++)
            {
                string line = lines[i];
                if (line.Length == 0)
                    continue;
                if (line.StartsWith("CURRENT ", StringComparison.Ordinal))
                    currentName = TextField.Decode(line.Substring(8));
                else if (line.StartsWith("STUDY ", StringComparison.Ordinal))
                    read.Add(ParseStudy(path, i, line));
                else
                    throw new InvalidDataException(string.Format(CultureInfo.InvariantCulture,
                        "'{0}' line {1}: unknown record.", path, i + 1));
            }
            if (read.Count == 0)
                throw new InvalidDataException("'" + path + "' holds no study.");
            studies.Clear();
            studies.AddRange(read);
            current = studies.FirstOrDefault(s => s.Name == currentName) ?? studies[0];
            FilePath = path;
        }

        public StudyModel GetStudy(string name)
        {
            return studies.FirstOrDefault(s => s.Name == name);
        }

        public StudyModel AddEmptyStudy(Point position, BrennicModule module, string name)
        {
            CheckOpen();
            CheckStudyName(name);
            if (GetStudy(name) != null)
                throw new ArgumentException("The project already has a study named '" + name + "'.", "name");
            var study = new StudyModel(name, CheckModule(module), position.X, position.Y);
            studies.Add(study);
            Save();
            return study;
        }

        public bool SetCurrentStudy(string name)
        {
            CheckOpen();
            StudyModel study = GetStudy(name);
            if (study == null)
                return false;
            current = study;
            Save();
            return true;
        }

        public string GetCurrentStudyName()
        {
            return current == null ? null : current.Name;
        }

        // A project keeps at least one study: deleting the last one is refused.
        public bool DeleteCurrentStudy()
        {
            CheckOpen();
            if (studies.Count <= 1)
                return false;
            int index = studies.IndexOf(current);
            studies.RemoveAt(index);
            current = studies[Math.Min(index, studies.Count - 1)];
            Save();
            return true;
        }

        // The copy is named "<name> (copy)", or "<name> (copy N)" when that is
        // taken, sits just after its source and becomes the current study.
        public StudyModel DuplicateCurrentStudy()
        {
            CheckOpen();
            string name = current.Name + " (copy)";
            for (int n = 2; GetStudy(name) != null; n++)
                name = string.Format(CultureInfo.InvariantCulture, "{0} (copy {1})", current.Name, n);
            var copy = new StudyModel(name, current.Module, current.X + 30, current.Y + 30);
            studies.Insert(studies.IndexOf(current) + 1, copy);
            current = copy;
            Save();
            return copy;
        }

        // Refuses an empty name and a name that another study holds.
        public bool RenameCurrentStudy(string name)
        {
            CheckOpen();
            if (string.IsNullOrWhiteSpace(name))
                return false;
            StudyModel holder = GetStudy(name);
            if (holder == current)
                return true;
            if (holder != null)
                return false;
            current.Name = name;
            Save();
            return true;
        }

        private void Save()
        {
            var sb = new StringBuilder();
            sb.Append(FileHeader).Append('\n');
            sb.Append("CURRENT ").Append(TextField.Encode(current.Name)).Append('\n');
            foreach (StudyModel study in studies)
            {
                sb.AppendFormat(CultureInfo.InvariantCulture, "STUDY {0} {1:R} {2:R} ", study.Module, study.X, study.Y)
                  .Append(TextField.Encode(study.Name)).Append('\n');
            }
            File.WriteAllText(FilePath, sb.ToString(), Utf8);
        }

        private static StudyModel ParseStudy(string path, int index, string line)
        {
            string[] parts = line.Split(new[] { ' ' }, 5);
            double x, y;
            if (parts.Length == 5
                && Array.IndexOf(Enum.GetNames(typeof(BrennicModule)), parts[1]) >= 0
                && double.TryParse(parts[2], NumberStyles.Float, CultureInfo.InvariantCulture, out x)
                && double.TryParse(parts[3], NumberStyles.Float, CultureInfo.InvariantCulture, out y))
            {
                var module = (BrennicModule)Enum.Parse(typeof(BrennicModule), parts[1]);
                return new StudyModel(TextField.Decode(parts[4]), module, x, y);
            }
            throw new InvalidDataException(string.Format(CultureInfo.InvariantCulture,
                "'{0}' line {1}: bad study record.", path, index + 1));
        }

        private void CheckOpen()
        {
            if (FilePath == null || current == null)
                throw new InvalidOperationException("No project has been created or loaded.");
        }

        private static void CheckStudyName(string name)
        {
            if (string.IsNullOrWhiteSpace(name))
                throw new ArgumentException("A study needs a name.", "name");
        }

        private static BrennicModule CheckModule(BrennicModule module)
        {
            if (!Enum.IsDefined(typeof(BrennicModule), module))
                throw new ArgumentOutOfRangeException("module", module, "Unknown module.");
            return module;
        }
    }
}
