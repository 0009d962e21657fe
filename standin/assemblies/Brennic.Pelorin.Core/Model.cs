using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Text;
using Brennic.SDK;

namespace Brennic.Pelorin.Core
{
    // Model file (.kyrel), one record a line, free texts through TextField:
    //   BRENNIC-KYREL 1
    //   MODULE Pelorin|Strovane
    //   TITLE <text>
    //   LAYER <name>            (any number, in order)
    public class Model
    {
        public const string FileHeader = "BRENNIC-KYREL 1";
        public const string DeckHeader = "BRENNIC-FRE 1";

        private static readonly Encoding Utf8 = new UTF8Encoding(false);
        private BrennicModule module;
        private string title = "";

        public Model()
            : this(BrennicModule.Pelorin)
        {
        }

        public Model(BrennicModule module)
        {
            Module = module;
            Layers = new List<Layer>();
        }

        public BrennicModule Module
        {
            get { return module; }
            private set
            {
                if (!Enum.IsDefined(typeof(BrennicModule), value))
                    throw new ArgumentOutOfRangeException("module", value, "Unknown module.");
                module = value;
                CalculationCode = value == BrennicModule.Strovane ? (CalculationCode)new StructureCode() : new PipingCode();
            }
        }

        public CalculationCode CalculationCode { get; private set; }

        public string Title
        {
            get { return title; }
            set { title = value ?? ""; }
        }

        public List<Layer> Layers { get; private set; }

        // The file this model was last loaded from or saved to; null for a new model.
        public string FilePath { get; private set; }

        // Leaves the model untouched when the file is refused.
        public void LoadFromFile(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            string[] lines = File.ReadAllLines(path, Utf8);
            if (lines.Length == 0 || lines[0] != FileHeader)
                throw new InvalidDataException("'" + path + "' is not a model file.");
            BrennicModule? readModule = null;
            string readTitle = "";
            var readLayers = new List<Layer>();
            for (int i = 1; i < lines.Length; i++)
            {
                string line = lines[i];
                if (line.Length == 0)
                    continue;
                string keyword = Keyword(line);
                string field = line.Length > keyword.Length ? TextField.Decode(line.Substring(keyword.Length + 1)) : "";
                switch (keyword)
                {
                    case "MODULE":
                        if (Array.IndexOf(Enum.GetNames(typeof(BrennicModule)), field) < 0)
                            throw new InvalidDataException(Where(path, i) + "unknown module '" + field + "'.");
                        readModule = (BrennicModule)Enum.Parse(typeof(BrennicModule), field);
                        break;
                    case "TITLE":
                        readTitle = field;
                        break;
                    case "LAYER":
                        readLayers.Add(new Layer(field));
                        break;
                    default:
                        throw new InvalidDataException(Where(path, i) + "unknown record '" + keyword + "'.");
                }
            }
            if (readModule == null)
                throw new InvalidDataException("'" + path + "' names no module.");
            Module = readModule.Value;
            Title = readTitle;
            Layers.Clear();
            Layers.AddRange(readLayers);
            FilePath = path;
        }

        public void SaveToFile(string path)
        {
            if (string.IsNullOrEmpty(path))
                throw new ArgumentException("A file path is needed.", "path");
            var sb = new StringBuilder();
            sb.Append(FileHeader).Append('\n');
            AppendBody(sb);
            File.WriteAllText(path, sb.ToString(), Utf8);
            FilePath = path;
        }

        // Writes the PipeStress input deck. The deck records every argument
        // with the .NET type it arrived as, then the model itself.
        public void WriteFreFile(string frePath, object loadCases, int maxLength, int rotationOption,
            bool writeComments, bool writeImperial, bool inlineRestraints, bool inlineDLCS, bool inlineINDI,
            bool writeNodeNames, object progress, object options)
        {
            if (string.IsNullOrEmpty(frePath))
                throw new ArgumentException("A deck path is needed.", "frePath");
            if (!PSLibrary.IsInitialized)
                throw new InvalidOperationException("The PipeStress library has not been initialised.");
            object[] arguments =
            {
                frePath, loadCases, maxLength, rotationOption, writeComments, writeImperial,
                inlineRestraints, inlineDLCS, inlineINDI, writeNodeNames, progress, options
            };
            var sb = new StringBuilder();
            sb.Append(DeckHeader).Append('\n');
            for (int i = 0; i < arguments.Length; i++)
            {
                object argument = arguments[i];
                sb.Append("ARG").Append(i + 1).Append(' ');
                if (argument == null)
                    sb.Append("null");
                else
                    sb.Append(argument.GetType().Name).Append(' ').Append(TextField.Encode(Format(argument)));
                sb.Append('\n');
            }
            sb.Append("LIBRARY ").Append(TextField.Encode(PSLibrary.LastPath)).Append('\n');
            sb.Append("CULTURE ").Append(CultureInfo.CurrentCulture.Name).Append('\n');
            AppendBody(sb);
            File.WriteAllText(frePath, sb.ToString(), Utf8);
        }

        private void AppendBody(StringBuilder sb)
        {
            sb.Append("MODULE ").Append(Module).Append('\n');
            sb.Append("TITLE ").Append(TextField.Encode(Title)).Append('\n');
            foreach (Layer layer in Layers)
                sb.Append("LAYER ").Append(TextField.Encode(layer.Name)).Append('\n');
        }

        // Not Convert.ToString: objects that only claim IConvertible (bridged
        // foreign objects do) may refuse the conversion.
        private static string Format(object value)
        {
            var formattable = value as IFormattable;
            return formattable != null ? formattable.ToString(null, CultureInfo.InvariantCulture) : value.ToString();
        }

        private static string Keyword(string line)
        {
            int space = line.IndexOf(' ');
            return space < 0 ? line : line.Substring(0, space);
        }

        private static string Where(string path, int index)
        {
            return string.Format(CultureInfo.InvariantCulture, "'{0}' line {1}: ", path, index + 1);
        }
    }
}
