using System;
using System.IO;

namespace Brennic.SDK
{
    public class BrennicApplication
    {
        // Lets a test (or a second installation) point the application at
        // another settings file without moving the assemblies.
        public const string SettingsFileVariable = "BRENNIC_STANDIN_SETTINGS";

        public BrennicApplication()
        {
        }

        // Read on every call so that a change of the variable takes effect at once.
        public string SettingsFilePath
        {
            get
            {
                string fromEnvironment = Environment.GetEnvironmentVariable(SettingsFileVariable);
                if (!string.IsNullOrEmpty(fromEnvironment))
                    return fromEnvironment;
                // <install>/Pelorin/Extensions/Brennic.SDK.dll -> <install>/Settings/Pelorin.settings
                string extensions = Path.GetDirectoryName(typeof(BrennicApplication).Assembly.Location);
                return Path.GetFullPath(Path.Combine(extensions, "..", "..", "Settings", "Pelorin.settings"));
            }
        }

        // Null when there is no settings file: the application then runs with
        // no settings at all, and callers have to cope.
        public SettingsController GetSettingsController()
        {
            string path = SettingsFilePath;
            if (!File.Exists(path))
                return null;
            return SettingsController.Load(path);
        }
    }
}
