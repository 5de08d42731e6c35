# The resource pack: built from root/resource during the build and embedded in the executable.
