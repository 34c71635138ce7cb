# Sources of the E1.31 layer and the multicast socket set.
