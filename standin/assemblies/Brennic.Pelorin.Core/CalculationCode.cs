namespace Brennic.Pelorin.Core
{
    // The design code a model is checked against; its concrete type tells a
    // piping model from a structure model.
    public abstract class CalculationCode
    {
        public abstract string Name { get; }

        public override string ToString()
        {
            return Name;
        }
    }
}
