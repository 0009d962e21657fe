using System;
using Brennic.SDK;

namespace Brennic.Pelorin.Project
{
    public class StudyModel
    {
        public StudyModel(string name, BrennicModule module, double x, double y)
        {
            if (name == null)
                throw new ArgumentNullException("name");
            Name = name;
            Module = module;
            X = x;
            Y = y;
        }

        public string Name { get; internal set; }

        public BrennicModule Module { get; private set; }

        // Top-left corner of the study's box in the project view.
        public double X { get; private set; }

        public double Y { get; private set; }

        public override string ToString()
        {
            return Name;
        }
    }
}
