// The Ingest tab: source panel, stream key, quality and start/stop.
