using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Xml;

namespace Brennic.SDK
{
    // Writes trees of JsonWriter.Obj (members keep their insertion order),
    // IList<object>, string, bool, numbers and null through the framework's own
    // JSON writer (elements typed by a "type" attribute).
    internal static class JsonWriter
    {
        internal sealed class Obj : List<KeyValuePair<string, object>>
        {
            public void Put(string key, object value)
            {
                Add(new KeyValuePair<string, object>(key, value));
            }
        }

        public static string Write(object value, bool indent)
        {
            var stream = new MemoryStream();
            using (XmlDictionaryWriter writer = JsonReaderWriterFactory.CreateJsonWriter(
                       stream, new UTF8Encoding(false), false, indent, "  "))
            {
                writer.WriteStartElement("root");
                WriteValue(writer, value);
                writer.WriteEndElement();
            }
            return Encoding.UTF8.GetString(stream.ToArray());
        }

        private static void WriteValue(XmlDictionaryWriter writer, object value)
        {
            var obj = value as Obj;
            var list = value as IList<object>;
            if (value == null)
                writer.WriteAttributeString("type", "null");
            else if (obj != null)
            {
                writer.WriteAttributeString("type", "object");
                foreach (var member in obj)
                {
                    // The writer's form for a member name that need not be an XML name.
                    writer.WriteStartElement("a", "item", "item");
                    writer.WriteAttributeString("item", member.Key);
                    WriteValue(writer, member.Value);
                    writer.WriteEndElement();
                }
            }
            else if (list != null)
            {
                writer.WriteAttributeString("type", "array");
                foreach (object item in list)
                {
                    writer.WriteStartElement("item");
                    WriteValue(writer, item);
                    writer.WriteEndElement();
                }
            }
            else if (value is bool)
            {
                writer.WriteAttributeString("type", "boolean");
                writer.WriteString((bool)value ? "true" : "false");
            }
            else if (IsFiniteNumber(value))
            {
                writer.WriteAttributeString("type", "number");
                writer.WriteString(value is double || value is float
                    ? Convert.ToDouble(value, CultureInfo.InvariantCulture).ToString("R", CultureInfo.InvariantCulture)
                    : ((IConvertible)value).ToString(CultureInfo.InvariantCulture));
            }
            else
            {
                writer.WriteAttributeString("type", "string");
                writer.WriteString(value.ToString());
            }
        }

        // NaN and the infinities have no JSON number: they are written as text.
        private static bool IsFiniteNumber(object value)
        {
            if (value is double || value is float)
            {
                double d = Convert.ToDouble(value, CultureInfo.InvariantCulture);
                return !double.IsNaN(d) && !double.IsInfinity(d);
            }
            return value is int || value is long || value is short || value is sbyte
                || value is uint || value is ulong || value is ushort || value is byte
                || value is decimal;
        }
    }
}
