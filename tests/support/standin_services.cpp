// Placeholder: recording stand-ins for the services.
