// Addresses of the maker's services that the Installer talks to itself. They are placeholders kept equal to
// the shell's own (manifest/manifest.hpp); a release build sets them in both places.

/** The Kavelo cloud: where the assistant lives on the cloud route. */
export const KAVELO_CLOUD = 'https://kavelo.example';
