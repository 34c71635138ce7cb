# Tests of the E1.31 layer, the socket set and the receiver service.
