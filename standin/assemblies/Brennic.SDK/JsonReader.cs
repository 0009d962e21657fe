using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Xml;
using System.Xml.Linq;

namespace Brennic.SDK
{
    // Reads JSON with the framework's own JSON reader, which presents the text as
    // XML and refuses nesting deeper than MaxDepth with an ordinary exception.
    // Objects become Dictionary<string, object>, arrays List<object>, numbers
    // int, long or double (whichever holds them exactly), true/false bool, null null.
    internal static class JsonReader
    {
        public const int MaxDepth = 64;

        public static object Parse(string text)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            var quotas = new XmlDictionaryReaderQuotas { MaxDepth = MaxDepth };
            XElement root;
            try
            {
                using (var reader = JsonReaderWriterFactory.CreateJsonReader(Encoding.UTF8.GetBytes(text), quotas))
                    root = XElement.Load(reader);
            }
            catch (Exception e)
            {
                if (!(e is XmlException || e is InvalidOperationException))
                    throw;
                throw new FormatException("Invalid JSON: " + e.Message, e);
            }
            return Value(root);
        }

        // The reader nests no deeper than MaxDepth, so neither does this.
        private static object Value(XElement element)
        {
            switch ((string)element.Attribute("type") ?? "string")
            {
                case "object":
                    var obj = new Dictionary<string, object>(StringComparer.Ordinal);
                    foreach (XElement member in element.Elements())
                        obj[Key(member)] = Value(member);
                    return obj;
                case "array":
                    return element.Elements().Select(Value).ToList();
                case "number":
                    return Number(element.Value);
                case "boolean":
                    return element.Value == "true";
                case "null":
                    return null;
                default:
                    return element.Value;
            }
        }

        // A member name that is no XML name arrives as <a:item item="name">.
        private static string Key(XElement member)
        {
            XAttribute item = member.Attribute("item");
            return item != null && member.Name.LocalName == "item" ? item.Value : member.Name.LocalName;
        }

        private static object Number(string token)
        {
            int i;
            if (int.TryParse(token, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out i))
                return i;
            long l;
            if (long.TryParse(token, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out l))
                return l;
            return double.Parse(token, NumberStyles.Float, CultureInfo.InvariantCulture);
        }
    }
}
