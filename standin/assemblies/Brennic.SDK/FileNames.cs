using System;
using System.IO;

namespace Brennic.SDK
{
    // File naming rules shared by the application's assemblies.
    public static class FileNames
    {
        // Name without folder and last extension; leading dots do not start an
        // extension (".project" has none), and "North.Plant" gives "North".
        public static string Stem(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            string name = Path.GetFileName(path);
            int start = 0;
            while (start < name.Length && name[start] == '.')
                start++;
            int dot = name.LastIndexOf('.');
            return dot > start ? name.Substring(0, dot) : name;
        }
    }
}
