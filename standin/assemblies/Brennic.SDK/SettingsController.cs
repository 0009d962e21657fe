using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace Brennic.SDK
{
    // A snapshot of the settings file taken when the controller was made;
    // the application makes a new controller on every request, so edits to the
    // file are seen by the next request.
    public class SettingsController
    {
        private readonly object root;

        private SettingsController(string filePath, object root)
        {
            FilePath = filePath;
            this.root = root;
        }

        public string FilePath { get; private set; }

        public static SettingsController Load(string filePath)
        {
            string text = File.ReadAllText(filePath, Encoding.UTF8);
            return new SettingsController(filePath, JsonReader.Parse(text));
        }

        // The first matching setting in document order wins; entries of an
        // unexpected shape are passed over rather than failing the lookup.
        public object GetSettingValue(string family, string name)
        {
            foreach (var familyObject in Members(root, "Families"))
            {
                if (!NameIs(familyObject, family))
                    continue;
                foreach (var subFamily in Members(familyObject, "SubFamilies"))
                {
                    foreach (var setting in Members(subFamily, "Settings"))
                    {
                        if (!NameIs(setting, name))
                            continue;
                        object value;
                        ((Dictionary<string, object>)setting).TryGetValue("Value", out value);
                        return value;
                    }
                }
            }
            return null;
        }

        private static IEnumerable<object> Members(object container, string key)
        {
            var obj = container as Dictionary<string, object>;
            object value;
            if (obj == null || !obj.TryGetValue(key, out value))
                return new object[0];
            var list = value as List<object>;
            return list ?? (IEnumerable<object>)new object[0];
        }

        private static bool NameIs(object entry, string name)
        {
            var obj = entry as Dictionary<string, object>;
            object value;
            return obj != null && obj.TryGetValue("Name", out value) && value is string
                && string.Equals((string)value, name, StringComparison.Ordinal);
        }
    }
}
