// The Color sub-tab.
