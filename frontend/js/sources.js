// The source grid of the Ingest tab.
