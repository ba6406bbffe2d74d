// The Ingest tab's status, preview and detected-format pollers.
