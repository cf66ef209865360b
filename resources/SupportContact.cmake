# Build configuration of the desktop app's support and help links. Packagers
# may set these on the cmake command line; the app reads them at build time only.

# The support contact page (https, path /contact): its host is the one the
# support web view always admits.
set(KESTRUNE_SUPPORT_URL "https://support.ombrel.app/contact" CACHE STRING
  "Address of the support contact page")
# The outside host (with its subdomains) that the contact page's bot check loads from.
set(KESTRUNE_SUPPORT_CHALLENGE_HOST "challenges.cloudflare.com" CACHE STRING
  "Host of the support page's web challenge")
# Tailscale's guide to connecting on demand, opened from the Tailscale card.
set(KESTRUNE_TAILSCALE_GUIDE_URL "https://tailscale.com/kb/1297/vpn-on-demand" CACHE STRING
  "Tailscale's VPN-on-demand guide")
