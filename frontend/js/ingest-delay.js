// The per-source A/V offset slider and its serialised writes.
