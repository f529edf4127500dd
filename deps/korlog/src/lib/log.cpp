// Placeholder until the logging library lands.
