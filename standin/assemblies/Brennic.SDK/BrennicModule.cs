namespace Brennic.SDK
{
    public enum BrennicModule
    {
        Pelorin = 0,
        Strovane = 1
    }
}
