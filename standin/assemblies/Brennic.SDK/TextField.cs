using System.Text;

namespace Brennic.SDK
{
    // Keeps a free text on one line of the application's line-based files.
    public static class TextField
    {
        public static string Encode(string text)
        {
            var sb = new StringBuilder(text.Length);
            foreach (char c in text)
            {
                switch (c)
                {
                    case '\\': sb.Append("\\\\"); break;
                    case '\n': sb.Append("\\n"); break;
                    case '\r': sb.Append("\\r"); break;
                    default: sb.Append(c); break;
                }
            }
            return sb.ToString();
        }

        public static string Decode(string field)
        {
            var sb = new StringBuilder(field.Length);
            for (int i = 0; i < field.Length; i++)
            {
                char c = field[i];
                if (c != '\\' || i + 1 == field.Length)
                {
                    sb.Append(c);
                    continue;
                }
                char e = field[++i];
                sb.Append(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
            }
            return sb.ToString();
        }
    }
}
