// The Settings tab: sub-tabs, plug-in installation and safety limits.
