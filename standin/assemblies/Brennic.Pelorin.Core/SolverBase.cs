using System;
using System.ComponentModel;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Brennic.Pelorin.Core
{
    // Common ground of the external solvers: one solver object drives one
    // program run and remembers how it was run.
    public abstract class SolverBase : IDisposable
    {
        public const string IgnoreWarningsVariable = "BRENNIC_IGNORE_WARNINGS";

        // A model with this title takes the whole process down when its run
        // starts, the way a crash of the host would: no exception, no cleanup.
        public const string AbortTitle = "ABORT";

        public const int AbortExitCode = 134;

        protected SolverBase(string solverPath, Model model, string thfPath)
        {
            if (solverPath == null)
                throw new ArgumentNullException("solverPath");
            if (model == null)
                throw new ArgumentNullException("model");
            if (thfPath == null)
                throw new ArgumentNullException("thfPath", "Pass an empty path when there is no thf file.");
            SolverPath = solverPath;
            Model = model;
            ThfPath = thfPath;
            RunThreadId = -1;
            ExitCode = -1;
        }

        public string SolverPath { get; private set; }

        public Model Model { get; private set; }

        public string ThfPath { get; private set; }

        public bool IgnoreWarnings { get; set; }

        // What the last run handed to the program; null before the first run.
        public string[] Arguments { get; private set; }

        public int RunThreadId { get; private set; }

        public string RunCulture { get; private set; }

        public string RunUICulture { get; private set; }

        public int RunCount { get; private set; }

        public int ExitCode { get; private set; }

        public bool IsDisposed { get; private set; }

        public int DisposeCount { get; private set; }

        public void Dispose()
        {
            DisposeCount++;
            IsDisposed = true;
        }

        protected void ThrowIfDisposed()
        {
            if (IsDisposed)
                throw new ObjectDisposedException(GetType().Name);
        }

        // Runs the program with the input file and the thf path, in the input's
        // folder, and waits for it. A program that cannot be started is an
        // error (it throws); a program that ran reports through its exit code.
        protected int RunProgram(string inputPath)
        {
            ThrowIfDisposed();
            if (Model.Title == AbortTitle)
                _exit(AbortExitCode);
            RunThreadId = Thread.CurrentThread.ManagedThreadId;
            RunCulture = CultureInfo.CurrentCulture.Name;
            RunUICulture = CultureInfo.CurrentUICulture.Name;
            Arguments = new[] { inputPath, ThfPath };
            RunCount++;
            if (!File.Exists(SolverPath))
                throw new FileNotFoundException("The solver program '" + SolverPath + "' does not exist.", SolverPath);
            var start = new ProcessStartInfo(SolverPath, Quote(inputPath) + " " + Quote(ThfPath))
            {
                UseShellExecute = false,
                WorkingDirectory = Path.GetDirectoryName(Path.GetFullPath(inputPath))
            };
            start.EnvironmentVariables[IgnoreWarningsVariable] = IgnoreWarnings ? "1" : "0";
            using (Process process = Process.Start(start))
            {
                if (process == null)
                    throw new Win32Exception("The solver program '" + SolverPath + "' could not be started.");
                process.WaitForExit();
                ExitCode = process.ExitCode;
            }
            return ExitCode;
        }

        [DllImport("libc")]
        private static extern void _exit(int status);

        // The runtime splits the argument line with POSIX shell rules; single
        // quotes keep every character but the quote itself.
        private static string Quote(string argument)
        {
            var sb = new StringBuilder("'");
            foreach (char c in argument)
            {
                if (c == '\'')
                    sb.Append("'\\''");
                else
                    sb.Append(c);
            }
            return sb.Append('\'').ToString();
        }
    }
}
