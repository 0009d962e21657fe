using System;
using System.Globalization;
using System.IO;

namespace Brennic.Helper
{
    // Small file-system helpers of the application's tools.
    public static class PathHelper
    {
        // "<stem><extension>" in the folder, or "<stem> (N)<extension>" with the
        // first N from 2 up that names no existing file or folder.
        public static string FreeFileName(string folder, string stem, string extension)
        {
            if (folder == null || stem == null || extension == null)
                throw new ArgumentNullException(folder == null ? "folder" : stem == null ? "stem" : "extension");
            string candidate = Path.Combine(folder, stem + extension);
            for (int n = 2; File.Exists(candidate) || Directory.Exists(candidate); n++)
                candidate = Path.Combine(folder, string.Format(CultureInfo.InvariantCulture, "{0} ({1}){2}", stem, n, extension));
            return candidate;
        }

        // Whether path lies inside folder (or is folder), after both are made absolute.
        public static bool IsInside(string path, string folder)
        {
            string full = Path.GetFullPath(path).TrimEnd(Path.DirectorySeparatorChar);
            string root = Path.GetFullPath(folder).TrimEnd(Path.DirectorySeparatorChar);
            return full == root || full.StartsWith(root + Path.DirectorySeparatorChar, StringComparison.Ordinal);
        }
    }
}
