using System;

namespace Brennic.Pelorin.Core
{
    // Holds a finished solver run; disposing the solution releases the solver.
    public class Solution : IDisposable
    {
        public Solution(object owner, object solver)
        {
            if (solver == null)
                throw new ArgumentNullException("solver");
            Owner = owner;
            Solver = solver;
        }

        public object Owner { get; private set; }

        public object Solver { get; private set; }

        public bool IsDisposed { get; private set; }

        // Counts every call, so that a double release shows.
        public int DisposeCount { get; private set; }

        public void Dispose()
        {
            DisposeCount++;
            if (IsDisposed)
                return;
            IsDisposed = true;
            var disposable = Solver as IDisposable;
            if (disposable != null)
                disposable.Dispose();
        }
    }
}
