using System;
using System.IO;
using Brennic.Pelorin.Core;

namespace Brennic.PipeStress.Core
{
    // Runs the PipeStress program on an input deck; the program leaves its
    // result beside the deck as <deck stem>.pipestress.out.
    public class PipeStressSolver : SolverBase
    {
        public const string ResultExtension = ".pipestress.out";

        public PipeStressSolver(string solverPath, Model model, string frePath, string thfPath)
            : base(solverPath, model, thfPath)
        {
            if (frePath == null)
                throw new ArgumentNullException("frePath");
            FrePath = frePath;
        }

        public string FrePath { get; private set; }

        public string ResultPath
        {
            get
            {
                string folder = Path.GetDirectoryName(Path.GetFullPath(FrePath));
                return Path.Combine(folder, Path.GetFileNameWithoutExtension(FrePath) + ResultExtension);
            }
        }

        public int Run()
        {
            return RunProgram(FrePath);
        }

        // Null until a run has succeeded and left its result file.
        public PipeStressAnalysisModel GetAnalysisModel()
        {
            ThrowIfDisposed();
            if (RunCount == 0 || ExitCode != 0 || !File.Exists(ResultPath))
                return null;
            return PipeStressAnalysisModel.Load(ResultPath);
        }
    }
}
