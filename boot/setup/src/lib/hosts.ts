// The maker's outside services the cloud route talks to. These are placeholders of this build; a release build
// sets them here. The account website must also be one of the browser origins the shell allows
// (manifest/manifest.hpp), since the sign-in page is opened through the shell.

/** The maker's cloud service; the route only asks whether it answers. */
export const CLOUD_SERVICE_ORIGIN = 'https://cloud.kavelo.example';

/** The account website: its sign-in page and its code exchange. */
export const ACCOUNT_SITE_ORIGIN = 'https://tamrel.example';
