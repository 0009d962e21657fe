using System;
using System.IO;

namespace Brennic.Pelorin.Core
{
    // Gate to the native PipeStress library: decks can only be written once it
    // has been initialised in the process.
    public static class PSLibrary
    {
        private static readonly object Gate = new object();
        private static string lastPath;
        private static int initializeCount;

        public static string LastPath
        {
            get { lock (Gate) return lastPath; }
        }

        public static int InitializeCount
        {
            get { lock (Gate) return initializeCount; }
        }

        public static bool IsInitialized
        {
            get { return LastPath != null; }
        }

        public static void Initialize(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (!File.Exists(path))
                throw new FileNotFoundException("The PipeStress library '" + path + "' does not exist.", path);
            lock (Gate)
            {
                lastPath = path;
                initializeCount++;
            }
        }
    }
}
