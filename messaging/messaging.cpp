// Placeholder translation unit; the component's sources are added beside it.
