// Addresses of the maker's services that the Installer talks to itself. They are placeholders kept equal to
// the shell's own (manifest/manifest.hpp); a release build sets them in both places. The account website must
// stay one of the browser origins the shell allows, since the sign-in page is opened through the shell.

/** The Kavelo cloud: where the assistant lives on the cloud route, and whose health says it can be reached. */
export const KAVELO_CLOUD = 'https://kavelo.example';

/** The account website: its sign-in page and its code exchange. */
export const ACCOUNT_SITE_ORIGIN = 'https://tamrel.example';
