namespace Brennic.Pelorin.Core
{
    public class StructureCode : CalculationCode
    {
        public override string Name
        {
            get { return "Structure"; }
        }
    }
}
