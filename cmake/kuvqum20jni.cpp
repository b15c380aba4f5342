// The shared library is made of the subsystem archives, linked whole; this
// translation unit only gives the link step a source of its own.
