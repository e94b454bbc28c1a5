"""A terminal package that cannot even load: its native part is missing."""
raise ImportError("DLL load failed while importing _core: The specified module could not be found.")
