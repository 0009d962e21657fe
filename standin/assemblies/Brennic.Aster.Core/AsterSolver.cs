using System;
using System.Collections.Generic;
using System.IO;
using Brennic.Pelorin.Core;

namespace Brennic.Aster.Core
{
    // Runs the Aster program on a model file; the analysis model has to be
    // built first. The program leaves <model stem>.aster.out beside the model.
    public class AsterSolver : SolverBase
    {
        public const string ResultExtension = ".aster.out";

        public AsterSolver(string solverPath, Model model, string kyrelPath, string thfPath, bool exportResults)
            : base(solverPath, model, thfPath)
        {
            if (kyrelPath == null)
                throw new ArgumentNullException("kyrelPath");
            KyrelPath = kyrelPath;
            ExportResults = exportResults;
        }

        public string KyrelPath { get; private set; }

        public bool ExportResults { get; private set; }

        public bool AnalysisModelBuilt { get; private set; }

        public int BuildCount { get; private set; }

        public bool? KeepDistantModels { get; private set; }

        public string ResultPath
        {
            get
            {
                string folder = Path.GetDirectoryName(Path.GetFullPath(KyrelPath));
                return Path.Combine(folder, Path.GetFileNameWithoutExtension(KyrelPath) + ResultExtension);
            }
        }

        // Negative when the model cannot be analysed (it has no layer);
        // otherwise the number of warnings, one per repeated layer name.
        public int BuildAnalysisModel(bool keepDistantModels)
        {
            ThrowIfDisposed();
            BuildCount++;
            KeepDistantModels = keepDistantModels;
            AnalysisModelBuilt = false;
            if (Model.Layers.Count == 0)
                return -1;
            var seen = new HashSet<string>(StringComparer.Ordinal);
            int warnings = 0;
            foreach (Layer layer in Model.Layers)
            {
                if (!seen.Add(layer.Name))
                    warnings++;
            }
            AnalysisModelBuilt = true;
            return warnings;
        }

        public int Run()
        {
            ThrowIfDisposed();
            if (!AnalysisModelBuilt)
                throw new InvalidOperationException("The analysis model has not been built.");
            return RunProgram(KyrelPath);
        }
    }
}
