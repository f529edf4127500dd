// Placeholder until the first classes land; remove it then.
