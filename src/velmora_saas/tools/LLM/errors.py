"""Account-level failures of an LLM provider.

``LLMProviderError`` stands for a failure that would repeat identically on
every later LLM call of a job: a missing or rejected API key, an exhausted
quota, a billing account that cannot pay. Per-call failures (a time-out, a
malformed answer) are not raised as this error; the LLM operations absorb
them and answer with a neutral result.
"""

__all__ = ["LLMProviderError"]

# What a user can do about each category, shown after the provider's text.
_ADVICE = {
    "authentication": "Check the API key configured for your LLM provider.",
    "quota": "Your LLM provider's quota is used up; raise it or wait for it to reset.",
    "billing": "Check the billing account of your LLM provider.",
}


class LLMProviderError(Exception):
    """An account-level LLM provider failure: ``LLMProviderError(category, message)``.

    ``category`` names the kind of failure ("authentication", "quota",
    "billing", or whatever the backend reports); ``message`` is the
    provider's own text. Both are kept as given.
    """

    def __init__(self, category, message):
        super().__init__(category, message)
        self.category = category
        self.message = message

    def __str__(self):
        return f"{self.category}: {self.message}"

    @property
    def user_message(self):
        """One line for the job's owner, printed first when a job fails."""
        text = f"The LLM provider refused the request ({self.category}): {self.message}"
        advice = _ADVICE.get(self.category) if isinstance(self.category, str) else None
        return f"{text} {advice}" if advice else text
