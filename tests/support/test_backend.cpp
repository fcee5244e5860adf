// Placeholder: the scripted test backend of the driver.
