// Replaced by the simulator framework.
