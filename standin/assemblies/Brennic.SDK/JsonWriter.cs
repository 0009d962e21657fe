using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Brennic.SDK
{
    // Writes trees of JsonWriter.Obj (members keep their insertion order),
    // IList<object>, string, bool, numbers and null.
    internal sealed class JsonWriter
    {
        internal sealed class Obj : List<KeyValuePair<string, object>>
        {
            public void Put(string key, object value)
            {
                Add(new KeyValuePair<string, object>(key, value));
            }
        }

        private readonly StringBuilder sb = new StringBuilder();
        private readonly bool indent;

        private JsonWriter(bool indent)
        {
            this.indent = indent;
        }

        public static string Write(object value, bool indent)
        {
            var writer = new JsonWriter(indent);
            writer.WriteValue(value, 0);
            return writer.sb.ToString();
        }

        private void NewLine(int depth)
        {
            if (!indent)
                return;
            sb.Append('\n');
            sb.Append(' ', depth * 2);
        }

        private void WriteValue(object value, int depth)
        {
            if (value == null)
            {
                sb.Append("null");
                return;
            }
            var obj = value as Obj;
            if (obj != null)
            {
                WriteObject(obj, depth);
                return;
            }
            var list = value as IList<object>;
            if (list != null)
            {
                WriteArray(list, depth);
                return;
            }
            if (value is string)
            {
                WriteString((string)value);
                return;
            }
            if (value is bool)
            {
                sb.Append((bool)value ? "true" : "false");
                return;
            }
            if (value is double || value is float)
            {
                double d = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                if (double.IsNaN(d) || double.IsInfinity(d))
                    WriteString(d.ToString(CultureInfo.InvariantCulture));
                else
                    sb.Append(d.ToString("R", CultureInfo.InvariantCulture));
                return;
            }
            if (IsInteger(value))
            {
                sb.Append(((IConvertible)value).ToString(CultureInfo.InvariantCulture));
                return;
            }
            WriteString(value.ToString());
        }

        private static bool IsInteger(object value)
        {
            return value is int || value is long || value is short || value is sbyte
                || value is uint || value is ulong || value is ushort || value is byte
                || value is decimal;
        }

        private void WriteObject(Obj obj, int depth)
        {
            sb.Append('{');
            for (int i = 0; i < obj.Count; i++)
            {
                if (i > 0)
                    sb.Append(',');
                NewLine(depth + 1);
                WriteString(obj[i].Key);
                sb.Append(indent ? ": " : ":");
                WriteValue(obj[i].Value, depth + 1);
            }
            if (obj.Count > 0)
                NewLine(depth);
            sb.Append('}');
        }

        private void WriteArray(IList<object> list, int depth)
        {
            sb.Append('[');
            for (int i = 0; i < list.Count; i++)
            {
                if (i > 0)
                    sb.Append(',');
                NewLine(depth + 1);
                WriteValue(list[i], depth + 1);
            }
            if (list.Count > 0)
                NewLine(depth);
            sb.Append(']');
        }

        private void WriteString(string s)
        {
            sb.Append('"');
            foreach (char c in s)
            {
                switch (c)
                {
                    case '"': sb.Append("\\\""); break;
                    case '\\': sb.Append("\\\\"); break;
                    case '\n': sb.Append("\\n"); break;
                    case '\r': sb.Append("\\r"); break;
                    case '\t': sb.Append("\\t"); break;
                    default:
                        if (c < ' ')
                            sb.AppendFormat(CultureInfo.InvariantCulture, "\\u{0:x4}", (int)c);
                        else
                            sb.Append(c);
                        break;
                }
            }
            sb.Append('"');
        }
    }
}
