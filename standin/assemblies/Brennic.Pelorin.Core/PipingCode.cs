namespace Brennic.Pelorin.Core
{
    public class PipingCode : CalculationCode
    {
        public override string Name
        {
            get { return "Piping"; }
        }
    }
}
