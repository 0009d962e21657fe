using System;

namespace Brennic.Pelorin.Core
{
    public class Layer
    {
        public Layer(string name)
        {
            if (name == null)
                throw new ArgumentNullException("name");
            Name = name;
        }

        public string Name { get; private set; }

        public override string ToString()
        {
            return Name;
        }
    }
}
