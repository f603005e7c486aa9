// PKCE (S256) made in the page: a random verifier and state, and the challenge derived from the verifier,
// all base64url without padding. The web platform's cryptographic random source and SHA-256 do the work.

/** Bytes as base64url without padding. */
export function base64url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

const randomText = (n: number) => base64url(crypto.getRandomValues(new Uint8Array(n)));

/** 32 random bytes: 43 characters. */
export const newVerifier = (): string => randomText(32);

/** 16 random bytes: 22 characters. */
export const newState = (): string => randomText(16);

/** SHA-256 of the verifier's UTF-8 bytes, base64url: 43 characters. */
export async function challengeOf(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}
