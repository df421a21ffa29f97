// Compiles the tests' shared precompiled header (GoogleTest, GoogleMock).
