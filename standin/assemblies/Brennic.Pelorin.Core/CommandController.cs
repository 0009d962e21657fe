using System;
using System.Collections.Generic;
using Brennic.SDK;

namespace Brennic.Pelorin.Core
{
    public class CommandController
    {
        private readonly List<string> history = new List<string>();

        public CommandController()
        {
        }

        public BrennicApplication Application { get; private set; }

        // The model that commands act on, whatever model a command was built for.
        // Lower-case name kept for compatibility with existing scripts.
        public Model model { get; set; }

        // Names of the commands run so far, in order.
        public string[] History
        {
            get { return history.ToArray(); }
        }

        public void SetApplication(BrennicApplication application)
        {
            if (application == null)
                throw new ArgumentNullException("application");
            Application = application;
        }

        // As in the application, a command flagged for it is followed by a save
        // of the model to its file and by a reload from that file.
        public void AddCommand(CustomCommand command)
        {
            if (command == null)
                throw new ArgumentNullException("command");
            if (Application == null)
                throw new InvalidOperationException("The command controller is not bound to an application.");
            Model target = model;
            if (target == null)
                throw new InvalidOperationException("The command controller has no current model.");
            command.Apply(target);
            history.Add(command.Name);
            if (target.FilePath == null)
                return;
            if (command.NeedToSaveModelAfterCommand)
                target.SaveToFile(target.FilePath);
            if (command.NeedToReloadModelAfterCommand)
                target.LoadFromFile(target.FilePath);
        }
    }
}
