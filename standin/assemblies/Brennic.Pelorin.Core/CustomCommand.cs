using System;
using System.Globalization;

namespace Brennic.Pelorin.Core
{
    // A named edit of a model, run by the CommandController on its current model.
    // Known names: "AddLayer", "ClearLayers", "RemoveLastLayer", "SetTitle:<text>".
    public class CustomCommand
    {
        public const string SetTitlePrefix = "SetTitle:";

        public CustomCommand(Model model, string commandName)
        {
            if (model == null)
                throw new ArgumentNullException("model");
            if (string.IsNullOrWhiteSpace(commandName))
                throw new ArgumentException("A command needs a name.", "commandName");
            Model = model;
            Name = commandName;
            NeedToReloadModelAfterCommand = true;
            NeedToSaveModelAfterCommand = true;
        }

        public Model Model { get; private set; }

        public string Name { get; private set; }

        public bool NeedToReloadModelAfterCommand { get; set; }

        public bool NeedToSaveModelAfterCommand { get; set; }

        public static bool IsKnown(string commandName)
        {
            return commandName == "AddLayer" || commandName == "ClearLayers" || commandName == "RemoveLastLayer"
                || (commandName != null && commandName.StartsWith(SetTitlePrefix, StringComparison.Ordinal));
        }

        // Changes the model in memory only.
        internal void Apply(Model target)
        {
            if (!IsKnown(Name))
                throw new ArgumentException("Unknown command '" + Name + "'.");
            switch (Name)
            {
                case "AddLayer":
                    target.Layers.Add(new Layer(FreeLayerName(target)));
                    break;
                case "ClearLayers":
                    target.Layers.Clear();
                    break;
                case "RemoveLastLayer":
                    if (target.Layers.Count == 0)
                        throw new InvalidOperationException("The model has no layer to remove.");
                    target.Layers.RemoveAt(target.Layers.Count - 1);
                    break;
                default:
                    target.Title = Name.Substring(SetTitlePrefix.Length);
                    break;
            }
        }

        private static string FreeLayerName(Model target)
        {
            for (int n = 0; ; n++)
            {
                string name = n.ToString(CultureInfo.InvariantCulture);
                if (!target.Layers.Exists(l => l.Name == name))
                    return name;
            }
        }
    }
}
