using System.Collections.Generic;
using System.IO;
using System.Text;
using Brennic.SDK;

namespace Brennic.PipeStress.Core
{
    // The result file of a PipeStress run, one "KEY value" record a line.
    public class PipeStressAnalysisModel
    {
        private readonly Dictionary<string, string> records;

        private PipeStressAnalysisModel(string filePath, Dictionary<string, string> records)
        {
            FilePath = filePath;
            this.records = records;
        }

        public string FilePath { get; private set; }

        public string InputPath
        {
            get { return Record("INPUT"); }
        }

        public string ThfPath
        {
            get { return Record("THF"); }
        }

        public string Title
        {
            get { return Record("TITLE"); }
        }

        public int LayerCount
        {
            get
            {
                int count;
                return int.TryParse(Record("LAYERS"), out count) ? count : 0;
            }
        }

        public static PipeStressAnalysisModel Load(string path)
        {
            var records = new Dictionary<string, string>();
            foreach (string line in File.ReadAllLines(path, Encoding.UTF8))
            {
                int space = line.IndexOf(' ');
                string key = space < 0 ? line : line.Substring(0, space);
                if (!records.ContainsKey(key))
                    records[key] = space < 0 ? "" : TextField.Decode(line.Substring(space + 1));
            }
            return new PipeStressAnalysisModel(path, records);
        }

        public string Record(string key)
        {
            string value;
            return records.TryGetValue(key, out value) ? value : null;
        }
    }
}
