// The widgets land here.
