// The SDI input block and its dialog.
