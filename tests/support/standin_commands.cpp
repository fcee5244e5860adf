// Placeholder: recording stand-ins for the command channel.
