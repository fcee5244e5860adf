// Placeholder: the simulated AI registers its backend here.
