// Replaced by the shell.
