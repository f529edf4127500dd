// Placeholder until the engine's first sources land; remove it then.
