using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Brennic.SDK
{
    // Objects become Dictionary<string, object>, arrays List<object>, numbers
    // int, long or double (whichever holds them exactly), true/false bool, null null.
    internal sealed class JsonReader
    {
        private readonly string text;
        private int pos;

        private JsonReader(string text)
        {
            this.text = text;
        }

        public static object Parse(string text)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            var reader = new JsonReader(text);
            reader.SkipBlanks();
            object value = reader.ReadValue();
            reader.SkipBlanks();
            if (reader.pos != text.Length)
                throw reader.Error("unexpected text after the JSON value");
            return value;
        }

        private FormatException Error(string what)
        {
            return new FormatException(string.Format(CultureInfo.InvariantCulture,
                "Invalid JSON at offset {0}: {1}.", pos, what));
        }

        private void SkipBlanks()
        {
            while (pos < text.Length && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
                pos++;
        }

        private char Peek()
        {
            if (pos >= text.Length)
                throw Error("unexpected end of text");
            return text[pos];
        }

        private void Expect(char c)
        {
            if (Peek() != c)
                throw Error("expected '" + c + "'");
            pos++;
        }

        private object ReadValue()
        {
            char c = Peek();
            switch (c)
            {
                case '{': return ReadObject();
                case '[': return ReadArray();
                case '"': return ReadString();
                case 't': ReadWord("true"); return true;
                case 'f': ReadWord("false"); return false;
                case 'n': ReadWord("null"); return null;
                default:
                    if (c == '-' || (c >= '0' && c <= '9'))
                        return ReadNumber();
                    throw Error("unexpected character '" + c + "'");
            }
        }

        private void ReadWord(string word)
        {
            if (string.CompareOrdinal(text, pos, word, 0, word.Length) != 0)
                throw Error("expected " + word);
            pos += word.Length;
        }

        private Dictionary<string, object> ReadObject()
        {
            var result = new Dictionary<string, object>(StringComparer.Ordinal);
            Expect('{');
            SkipBlanks();
            if (Peek() == '}')
            {
                pos++;
                return result;
            }
            while (true)
            {
                SkipBlanks();
                if (Peek() != '"')
                    throw Error("expected a member name");
                string key = ReadString();
                SkipBlanks();
                Expect(':');
                SkipBlanks();
                // A repeated key keeps its last value, as most JSON readers do.
                result[key] = ReadValue();
                SkipBlanks();
                if (Peek() == ',')
                {
                    pos++;
                    continue;
                }
                Expect('}');
                return result;
            }
        }

        private List<object> ReadArray()
        {
            var result = new List<object>();
            Expect('[');
            SkipBlanks();
            if (Peek() == ']')
            {
                pos++;
                return result;
            }
            while (true)
            {
                SkipBlanks();
                result.Add(ReadValue());
                SkipBlanks();
                if (Peek() == ',')
                {
                    pos++;
                    continue;
                }
                Expect(']');
                return result;
            }
        }

        private string ReadString()
        {
            Expect('"');
            var sb = new StringBuilder();
            while (true)
            {
                char c = Peek();
                pos++;
                if (c == '"')
                    return sb.ToString();
                if (c < ' ')
                    throw Error("control character inside a string");
                if (c != '\\')
                {
                    sb.Append(c);
                    continue;
                }
                char e = Peek();
                pos++;
                switch (e)
                {
                    case '"': sb.Append('"'); break;
                    case '\\': sb.Append('\\'); break;
                    case '/': sb.Append('/'); break;
                    case 'b': sb.Append('\b'); break;
                    case 'f': sb.Append('\f'); break;
                    case 'n': sb.Append('\n'); break;
                    case 'r': sb.Append('\r'); break;
                    case 't': sb.Append('\t'); break;
                    case 'u':
                        if (pos + 4 > text.Length)
                            throw Error("truncated \\u escape");
                        int code;
                        if (!int.TryParse(text.Substring(pos, 4), NumberStyles.AllowHexSpecifier,
                                CultureInfo.InvariantCulture, out code))
                            throw Error("bad \\u escape");
                        sb.Append((char)code);
                        pos += 4;
                        break;
                    default:
                        throw Error("bad escape '\\" + e + "'");
                }
            }
        }

        private object ReadNumber()
        {
            int start = pos;
            if (text[pos] == '-')
                pos++;
            bool integral = true;
            while (pos < text.Length)
            {
                char c = text[pos];
                if (c >= '0' && c <= '9')
                    pos++;
                else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')
                {
                    integral = false;
                    pos++;
                }
                else
                    break;
            }
            string token = text.Substring(start, pos - start);
            if (integral)
            {
                int i;
                if (int.TryParse(token, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out i))
                    return i;
                long l;
                if (long.TryParse(token, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out l))
                    return l;
            }
            double d;
            if (double.TryParse(token, NumberStyles.Float, CultureInfo.InvariantCulture, out d))
                return d;
            pos = start;
            throw Error("bad number '" + token + "'");
        }
    }
}
