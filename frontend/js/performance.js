// The Performance sub-tab.
