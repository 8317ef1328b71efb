// The unit the shared precompiled headers are built beside (cmake/Pch.cmake).
