using System;
using System.Collections;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;

namespace Brennic.SDK
{
    public static class BrennicClassInspector
    {
        // A System.Type is described as a class (values of static properties
        // only); anything else is described as an instance of its own type.
        public static string ExportObjectToJson(object instanceOrType, bool indent)
        {
            if (instanceOrType == null)
                throw new ArgumentNullException("instanceOrType");
            Type type = instanceOrType as Type;
            object instance = null;
            if (type == null)
            {
                instance = instanceOrType;
                type = instance.GetType();
            }

            var description = new JsonWriter.Obj();
            description.Put("Type", TypeName(type));
            description.Put("Namespace", type.Namespace);
            description.Put("Assembly", type.Assembly.GetName().Name);
            description.Put("Kind", instance == null ? "Class" : "Instance");
            description.Put("Properties", DescribeProperties(type, instance));
            description.Put("Methods", DescribeMethods(type));
            return JsonWriter.Write(description, indent);
        }

        public static Tuple<string, string> FindNamespaceAndAssemblyFromClassName(string folder, string className)
        {
            if (folder == null)
                throw new ArgumentNullException("folder");
            if (string.IsNullOrEmpty(className))
                return null;
            var files = Directory.GetFiles(folder, "*.dll");
            Array.Sort(files, StringComparer.Ordinal);
            foreach (string file in files)
            {
                Assembly assembly = OpenAssembly(file);
                if (assembly == null)
                    continue;
                foreach (Type type in PublicTypes(assembly))
                {
                    if (type.Name == className || type.FullName == className)
                        return Tuple.Create(type.Namespace ?? "", Path.GetFileName(file));
                }
            }
            return null;
        }

        private static List<object> DescribeProperties(Type type, object instance)
        {
            var result = new List<object>();
            var flags = BindingFlags.Public | BindingFlags.Static | BindingFlags.Instance;
            foreach (PropertyInfo property in type.GetProperties(flags).OrderBy(p => p.Name, StringComparer.Ordinal))
            {
                MethodInfo getter = property.GetGetMethod();
                bool isStatic = getter != null ? getter.IsStatic : property.GetSetMethod().IsStatic;
                var entry = new JsonWriter.Obj();
                entry.Put("Name", property.Name);
                entry.Put("Type", TypeName(property.PropertyType));
                entry.Put("CanRead", getter != null);
                entry.Put("CanWrite", property.GetSetMethod() != null);
                entry.Put("IsStatic", isStatic);
                bool readable = getter != null && property.GetIndexParameters().Length == 0;
                if (readable && (isStatic || instance != null))
                {
                    try
                    {
                        entry.Put("Value", Value(property.GetValue(isStatic ? null : instance, null), true));
                    }
                    catch (TargetInvocationException e)
                    {
                        entry.Put("Value", null);
                        entry.Put("Error", e.InnerException != null ? e.InnerException.Message : e.Message);
                    }
                }
                result.Add(entry);
            }
            return result;
        }

        private static List<object> DescribeMethods(Type type)
        {
            var result = new List<object>();
            var flags = BindingFlags.Public | BindingFlags.Static | BindingFlags.Instance;
            var methods = type.GetMethods(flags)
                .Where(m => !m.IsSpecialName && m.DeclaringType != typeof(object))
                .OrderBy(m => m.Name, StringComparer.Ordinal)
                .ThenBy(m => m.GetParameters().Length);
            foreach (MethodInfo method in methods)
            {
                var parameters = new List<object>();
                foreach (ParameterInfo parameter in method.GetParameters())
                {
                    var p = new JsonWriter.Obj();
                    p.Put("Name", parameter.Name);
                    p.Put("Type", TypeName(parameter.ParameterType));
                    parameters.Add(p);
                }
                var entry = new JsonWriter.Obj();
                entry.Put("Name", method.Name);
                entry.Put("ReturnType", TypeName(method.ReturnType));
                entry.Put("IsStatic", method.IsStatic);
                entry.Put("Parameters", parameters);
                result.Add(entry);
            }
            return result;
        }

        // Collections are listed one level deep; any other object by its text.
        private static object Value(object value, bool expandCollections)
        {
            if (value == null || value is string || value is bool)
                return value;
            if (value is Enum || value is char)
                return value.ToString();
            if (value.GetType().IsPrimitive || value is decimal)
                return value;
            var sequence = value as IEnumerable;
            if (sequence != null && expandCollections)
            {
                var items = new List<object>();
                foreach (object item in sequence)
                    items.Add(Value(item, false));
                return items;
            }
            return value.ToString();
        }

        private static string TypeName(Type type)
        {
            if (!type.IsGenericType)
                return type.FullName ?? type.Name;
            string name = type.GetGenericTypeDefinition().FullName;
            int tick = name.IndexOf('`');
            if (tick >= 0)
                name = name.Substring(0, tick);
            return name + "<" + string.Join(", ", type.GetGenericArguments().Select(TypeName)) + ">";
        }

        // Assemblies that the process already holds are read where they are;
        // the others are loaded from the folder.
        private static Assembly OpenAssembly(string file)
        {
            string fullPath = Path.GetFullPath(file);
            foreach (Assembly loaded in AppDomain.CurrentDomain.GetAssemblies())
            {
                string location;
                try
                {
                    location = loaded.Location;
                }
                catch (NotSupportedException)
                {
                    continue;
                }
                if (!string.IsNullOrEmpty(location) && string.Equals(Path.GetFullPath(location), fullPath, StringComparison.Ordinal))
                    return loaded;
            }
            try
            {
                return Assembly.LoadFrom(fullPath);
            }
            catch (BadImageFormatException)
            {
                return null;
            }
            catch (FileLoadException)
            {
                return null;
            }
        }

        private static IEnumerable<Type> PublicTypes(Assembly assembly)
        {
            Type[] types;
            try
            {
                types = assembly.GetTypes();
            }
            catch (ReflectionTypeLoadException e)
            {
                types = e.Types;
            }
            return types.Where(t => t != null && t.IsPublic);
        }
    }
}
