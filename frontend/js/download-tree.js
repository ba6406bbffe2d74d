// The Download tab: one level of the share as a folder tree, and its drawing.
